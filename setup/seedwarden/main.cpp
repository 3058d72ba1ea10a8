#include "seedwarden.h"

int main() { return seedwarden::run(); }
