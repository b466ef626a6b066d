"""Session set-up shared by the Python tests."""
import os

# The sanitizer build preloads its runtimes into this interpreter. The
# outside readers the tests start (chromium, rsvg-convert, poppler, qpdf) are
# not instrumented and must not inherit that preload: chromium spins forever
# under it. The runtimes stay loaded here; only children lose the variable.
os.environ.pop("LD_PRELOAD", None)
