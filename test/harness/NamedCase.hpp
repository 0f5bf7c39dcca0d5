#pragma once

#include <concepts>
#include <ostream>

/// The first member of a case in a table of test cases: its name, which test listings and
/// failure messages show instead of the case's bytes. A case struct derives from it, and its
/// table is instantiated with `testing::PrintToStringParamName()` to name the tests too.
struct NamedCase
{
    const char* name;
};

/// Found by GoogleTest through the base class; being more constrained than GoogleTest's own
/// template, it wins over it.
template <std::derived_from<NamedCase> Case>
void PrintTo(const Case& testCase, std::ostream* out)
{
    *out << testCase.name;
}
