# The program: start-up, the window and its configuration dialog, settings, the run driver, the
# component list and the download bookkeeping.
