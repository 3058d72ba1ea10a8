// A shared library that loads but is no PKCS#11 module: it has no C_GetFunctionList. Test code only.
extern "C" __attribute__((visibility("default"))) int notAModule() { return 0; }
