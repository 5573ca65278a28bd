#ifndef BENCHFIGURES_H
#define BENCHFIGURES_H

// What the benchmark programs print about their runs and the machine.

#include <QList>
#include <QString>

// CPU seconds the whole machine spent busy since boot: the difference over
// a benchmark tells how busy the rest of the machine was.
double machineBusySeconds();
// The load averages over 1, 5 and 15 minutes.
QString loadAverage();

struct Spread
{
    double median = 0, min = 0, max = 0;
};

Spread spread(QList<double> values);
// "median [min-max]".
QString figure(const Spread &s, int decimals);

#endif
