#include "cli/shell.hpp"

int main(int argc, char** argv) { return talvenmar::run_shell(argc, argv); }
