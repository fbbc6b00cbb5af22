#include "mMain.h"

int main(int argc, char** argv) { return tarvex::Main(argc, argv); }
