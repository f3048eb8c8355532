// lark_linux has no sources of its own yet
