# Tests of the program itself: settings, window, dialog, run driver, and the program as a process.
