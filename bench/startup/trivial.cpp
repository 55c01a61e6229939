// The floor to compare with: a C++ program that prints one line.
#include <iostream>

int main() {
  std::cout << "trivial version 0.0.0\n";
  return 0;
}
