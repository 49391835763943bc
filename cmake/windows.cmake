# Settings of the Windows build (MinGW-w64, static Qt from scripts/setup-windows-deps).

# The updater ships beside someone else's application, so its size matters: every function and
# datum in its own section lets the linker drop what nothing calls (the static Qt in the prefix is
# compiled the same way).
option(UPDATER_WINDOWS_GC_SECTIONS "Let the linker drop unused code and data" ON)
if(UPDATER_WINDOWS_GC_SECTIONS)
    add_compile_options(-ffunction-sections -fdata-sections)
    add_link_options(-Wl,--gc-sections)
endif()

# The host's rcc compresses resources with zstd when it can; the Windows Qt is built without zstd
# and could not read them.
set(CMAKE_AUTORCC_OPTIONS --no-zstd)

# Qt's translations come from the host (the same Qt version as the prefix's).
set(UPDATER_QT_TRANSLATIONS_DIR /usr/share/qt6/translations CACHE PATH
    "Folder of the host's Qt translations (qtbase_zh_CN.qm goes into updater.exe)")
