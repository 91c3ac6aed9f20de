#include "run/run_driver.h"

int main(int argc, char** argv) { return vardelix::run(argc, argv); }
