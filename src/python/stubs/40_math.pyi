    def add_math(
        self,
        x: float,
        y: float,
        text: str,
        size: float,
        color: _Color = ...,
        font: str = "body",
    ) -> None: ...
    def measure_math(
        self, text: str, size: float, font: str = "body"
    ) -> tuple[float, float, float]: ...
    def math_unknown_commands(self, text: str, size: float, font: str = "body") -> list[str]: ...
