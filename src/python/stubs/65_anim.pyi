# Animated export.

def scenes_to_gif(
    scenes: Sequence[Scene], scale: float, delay_cs: int, infinite: bool = True
) -> bytes: ...
def scenes_to_apng(
    scenes: Sequence[Scene], dpi: float, delay_num: int, delay_den: int, infinite: bool = True
) -> bytes: ...
