# Settings of the Windows build (MinGW-w64, static Qt from scripts/setup-windows-deps).

# The program runs on Windows 7 SP1 and later: Windows' headers then declare nothing newer, so a
# call that Windows 7 lacks fails the build instead of the program's start there (the libraries of
# the prefix are compiled the same way; tests/windows_exe checks the programs' imports).
add_compile_definitions(_WIN32_WINNT=0x0601 WINVER=0x0601)

# The updater ships beside someone else's application, so its size matters: every function and
# datum in its own section lets the linker drop what nothing calls (the static Qt in the prefix is
# compiled the same way).
option(UPDATER_WINDOWS_GC_SECTIONS "Let the linker drop unused code and data" ON)
if(UPDATER_WINDOWS_GC_SECTIONS)
    add_compile_options(-ffunction-sections -fdata-sections)
    add_link_options(-Wl,--gc-sections)
endif()

# Qt 6's host rcc compresses resources with zstd when it can; the Windows Qt is built without zstd
# and could not read them. Qt 5's rcc comes with the prefix's Qt (no zstd) and has no such option.
if(UPDATER_QT_MAJOR EQUAL 6)
    set(CMAKE_AUTORCC_OPTIONS --no-zstd)
endif()

# Qt's translations come from the host (the same Qt major version as the prefix's).
if(UPDATER_QT_MAJOR EQUAL 5)
    set(UPDATER_QT_TRANSLATIONS_PACKAGE qttranslations5-l10n)
else()
    set(UPDATER_QT_TRANSLATIONS_PACKAGE qt6-translations-l10n)
endif()
set(UPDATER_QT_TRANSLATIONS_DIR /usr/share/qt${UPDATER_QT_MAJOR}/translations CACHE PATH
    "Folder of the host's Qt translations (qtbase_zh_CN.qm goes into updater.exe)")
