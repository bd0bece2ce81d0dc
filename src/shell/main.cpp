#include "shell/run.hpp"

int main() { quorvel::shell::run(); }
