-- demo client settings
version = 5
