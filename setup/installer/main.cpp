#include "installer.h"

int main() { return installer::run(); }
