def text():
    return "Hello from a helper module.\n"
