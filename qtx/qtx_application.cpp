/*
 * Hands the command line to QApplication and adds no further setup.
 */
#include "qtx_application.h"

namespace qtx {

Application::Application(int &argc, char **argv)
    : QApplication(argc, argv)
{
}

} // namespace qtx
