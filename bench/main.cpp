#include <benchmark/benchmark.h>
#include <cstdio>
#include <iostream>
#include <unistd.h>

int main(int argc, char** argv)
{
    // Standard output carries the log lines under test; millions of them would flood a terminal.
    if (isatty(STDOUT_FILENO) != 0) {
        static_cast<void>(std::fputs(
            "qm_bench: send standard output, where the lines under test go, to /dev/null: "
            "qm_bench >/dev/null\n",
            stderr));
        return 2;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 2;
    // The figures go to standard error, away from the lines.
    benchmark::ConsoleReporter reporter(isatty(STDERR_FILENO) != 0
                                            ? benchmark::ConsoleReporter::OO_Defaults
                                            : benchmark::ConsoleReporter::OO_Tabular);
    reporter.SetOutputStream(&std::cerr);
    reporter.SetErrorStream(&std::cerr);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
