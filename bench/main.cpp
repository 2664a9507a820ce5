// Runs the benchmarks, then prints each figure next to its baseline from the same run.
#include "Comparisons.h"
#include "platform/MainQueue.h"
#include "platform/ProcessLocale.h"

#include <iostream>
#include <unistd.h>

int main(int argc, char** argv) {
    // As the application starts: the environment's locale, numbers in "C", and this thread the
    // main queue's.
    quro::platform::useDesktopLocaleWithPlainNumbers();
    quro::platform::MainQueue::markMainThread();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    // Colours only on a terminal, so that CI logs stay plain.
    quro::bench::CollectingReporter reporter(isatty(STDOUT_FILENO)
                                                 ? benchmark::ConsoleReporter::OO_ColorTabular
                                                 : benchmark::ConsoleReporter::OO_Tabular);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    reporter.printComparisons(std::cout);
    return 0;
}
