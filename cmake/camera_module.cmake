# Camera build of the module: placeholder.
