// The standard PKCS#11 types and function list.
#pragma once
#include <p11-kit/pkcs11.h>
