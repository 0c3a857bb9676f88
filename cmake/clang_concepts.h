// Included first in every C++ file when clang older than 19 builds the tree.
// libstdc++ 12 offers std::expected only when __cpp_concepts announces C++20
// concepts in full (202002); clang 16 implements what <expected> relies on
// (conditionally trivial special members) but still announces 201907.
#undef __cpp_concepts
#define __cpp_concepts 202002L
