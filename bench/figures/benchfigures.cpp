/*
 * Reads the machine's busy time and load from /proc and condenses a list of measurements into
 * median, minimum and maximum for printing. An unreadable /proc file gives 0 or an empty string,
 * not an error.
 */
#include "benchfigures.h"

#include <QByteArray>
#include <QFile>

#include <algorithm>

#include <unistd.h>

double machineBusySeconds()
{
    QFile f("/proc/stat");
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    // The first line sums all CPUs; simplified() leaves one blank after the "cpu" label, so that
    // label is field 0.
    const QList<QByteArray> fields = f.readLine().simplified().split(' ');
    double ticks = 0;
    // user nice system, then irq softirq steal: idle and iowait left out
    for (int i : {1, 2, 3, 6, 7, 8})
        ticks += fields.value(i).toDouble();
    return ticks / double(sysconf(_SC_CLK_TCK));
}

QString loadAverage()
{
    QFile f("/proc/loadavg");
    if (!f.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromLatin1(f.readAll()).section(' ', 0, 2);
}

Spread spread(QList<double> values)
{
    std::sort(values.begin(), values.end());
    if (values.isEmpty())
        return {};
    const qsizetype n = values.size();
    // 1, 2, 4, 9 give (2 + 4) / 2 = 3.
    const double median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    return {median, values.first(), values.last()};
}

QString figure(const Spread &s, int decimals)
{
    return QString("%1 [%2-%3]")
        .arg(s.median, 0, 'f', decimals)
        .arg(s.min, 0, 'f', decimals)
        .arg(s.max, 0, 'f', decimals);
}
