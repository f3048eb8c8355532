// lark_views has no sources of its own yet
