#include "entry.h"

int main(int argc, char** argv) { return main_host::main(argc, argv); }
