    def to_pdf(
        self,
        tagged: bool = False,
        title: Optional[str] = None,
        alt: Optional[str] = None,
        dpi: float = 200.0,
    ) -> bytes: ...
