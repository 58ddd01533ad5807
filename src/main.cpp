#include <QApplication>
#include <QMainWindow>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Inkwright"));
    QApplication::setOrganizationName(QStringLiteral("Inkwright"));
    QMainWindow window;
    window.setWindowTitle(QStringLiteral("Inkwright"));
    window.resize(1100, 700);
    window.show();
    return app.exec();
}
