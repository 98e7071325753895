// Subsystem sources are added beside this file.
