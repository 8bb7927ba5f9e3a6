error("a hidden file must not be loaded")
