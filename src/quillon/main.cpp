/*
 * Program entry point: passes the command line to quillon::Main and returns its exit status.
 */
#include "mMain.h"

int main(int argc, char** argv) { return quillon::Main(argc, argv); }
