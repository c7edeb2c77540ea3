// header_use.cpp - header_use.c compiled as C++, once per C++ standard.
#include "header_use.c"
