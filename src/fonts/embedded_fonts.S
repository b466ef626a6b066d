/* The seven embedded font files, placed in read-only data by the assembler
   so the build neither parses nor compiles megabytes of array literals.
   The font directory is on the assembler's include path (see
   CMakeLists.txt). Each file gets a start and an end symbol. */

#define EMBED_FONT(sym, file)          \
    .section .rodata, "a", @progbits;  \
    .balign 16;                        \
    .global sym##_start;               \
    .hidden sym##_start;               \
    .type sym##_start, @object;        \
sym##_start:                           \
    .incbin file;                      \
    .global sym##_end;                 \
    .hidden sym##_end;                 \
sym##_end:                             \
    .byte 0

EMBED_FONT(vexil_font_liberation_sans_regular, "LiberationSans-Regular.ttf")
EMBED_FONT(vexil_font_liberation_sans_bold, "LiberationSans-Bold.ttf")
EMBED_FONT(vexil_font_liberation_sans_italic, "LiberationSans-Italic.ttf")
EMBED_FONT(vexil_font_liberation_sans_bold_italic, "LiberationSans-BoldItalic.ttf")
EMBED_FONT(vexil_font_fira_math, "FiraMath-Regular.otf")
EMBED_FONT(vexil_font_stix_two_math, "STIXTwoMath-Regular.otf")
EMBED_FONT(vexil_font_dejavu_sans_subset, "DejaVuSans-MathSubset.ttf")

/* No executable stack is needed by this object. */
.section .note.GNU-stack, "", @progbits
