// The entry point of the updater: the application object, the update window, the event loop.
#include "compat/qt_compat.h"
#include "connection_settings.h"
#include "update/classic_look.h"
#include "update/system_services.h"
#include "update/uni_update.h"

#include <QApplication>
#include <QTranslator>

int main(int argc, char* argv[])
{
    qtcompat::scaleForHighDpi();
    QApplication app(argc, argv);
    // The end of the program is requested by the window itself (never by its hiding), so that
    // a pass running when the window closes can return first.
    QApplication::setQuitOnLastWindowClosed(false);
    applyClassicLook();
    QApplication::setWindowIcon(programIcon());

    // The window's texts are Chinese whatever the system's language, so the buttons of the
    // message boxes must read 是/否/确定 too. The Windows program carries Qt's translation as a
    // resource, looked at first: there the library path of a static Qt lies outside the program
    // folder (possibly where any user may write). Elsewhere it comes from the system's Qt.
    QTranslator qtTranslator;
    if (qtTranslator.load(QStringLiteral("qtbase_zh_CN"), QStringLiteral(":/translations"))
        || qtTranslator.load(QStringLiteral("qtbase_zh_CN"), qtcompat::translationsPath())
        || qtTranslator.load(QStringLiteral("qtbase_zh_CN"),
            QCoreApplication::applicationDirPath() + QStringLiteral("/translations")))
        QCoreApplication::installTranslator(&qtTranslator);

    const ConnectionSettings settings {
        QByteArrayLiteral(UPDATER_ENCRYPTED_FTP_HOST),
        QByteArrayLiteral(UPDATER_ENCRYPTED_FTP_PASSWORD),
        QByteArrayLiteral(UPDATER_ENCRYPTED_FTP_USER),
        QByteArrayLiteral(UPDATER_SETTINGS_CIPHER_KEY),
        QByteArrayLiteral(UPDATER_UPDATE_PUBLIC_KEY),
        UPDATER_TRANSFER_CONNECTIONS,
    };
    Tfrm_update frm_update(settings, systemServices());
    frm_update.show();
    return QApplication::exec();
}
