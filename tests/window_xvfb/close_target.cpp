// A stand-in for the application that the updater closes: one window with the title given as
// the first argument; when asked to close, it writes "closed" into the file named second.
#include <QApplication>
#include <QCloseEvent>
#include <QFile>
#include <QWidget>

namespace {

class TargetWindow : public QWidget {
public:
    explicit TargetWindow(QString marker)
        : m_marker(std::move(marker))
    {
    }

protected:
    void closeEvent(QCloseEvent* event) override
    {
        QFile file(m_marker);
        if (file.open(QIODevice::WriteOnly | QIODevice::Append))
            file.write("closed\n");
        event->accept();
    }

private:
    QString m_marker;
};

} // namespace

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    if (argc < 3)
        return 2;
    TargetWindow window { QString::fromLocal8Bit(argv[2]) };
    window.setWindowTitle(QString::fromUtf8(argv[1]));
    window.resize(200, 80);
    window.show();
    return QApplication::exec();
}
