// Entry point of every widget test: a real QApplication on the offscreen
// platform, then GoogleTest. Tests run on the GUI thread.
#include <QApplication>
#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? QByteArray("offscreen")
                                                                     : qgetenv("QT_QPA_PLATFORM"));
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    const int rc = RUN_ALL_TESTS();
    // Engine threads and segment workers are detached; leave without running
    // static destructors underneath them.
    std::fflush(nullptr);
    std::_Exit(rc);
}
