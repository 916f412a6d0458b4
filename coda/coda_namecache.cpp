// The name cache: recent (directory, name, credential) answers of venus.
