// std::cout and the output of a number live in the compiled C++ library, not in its headers.
#include <iostream>

int main() { std::cout << 42 << '\n'; }
