# The FTP connection settings compiled into the updater. Each of the three is the upper-case hex of
# the value's DES-ECB encryption (NUL-filled to whole blocks) under the first 8 bytes of
# SettingsCipherKey. `updtool settings` prints the four -D arguments for a real deployment.
# The defaults point at the demo server (scripts/demo): host 127.0.0.1:2121, user "update",
# password "update2024", key "KarvoUpdKey" (only "KarvoUpd" takes effect).
set(_demo_key "KarvoUpdKey")
set(_demo_host "8D8868CF19669879A3B90C03DB786533")
set(_demo_password "3B47696B2CABE70DDA555C0587D32C55")
set(_demo_user "1386BCD77592AC10")
set(SettingsCipherKey "${_demo_key}" CACHE STRING
    "Text whose first 8 bytes are the DES key of the connection settings")
set(EncryptedFtpHost "${_demo_host}" CACHE STRING
    "Hex of the encrypted FTP host (host or host:port)")
set(EncryptedFtpPassword "${_demo_password}" CACHE STRING "Hex of the encrypted FTP password")
set(EncryptedFtpUser "${_demo_user}" CACHE STRING "Hex of the encrypted FTP user name")

# Tests that know the demo values check them only in a build that carries them.
if(SettingsCipherKey STREQUAL _demo_key AND EncryptedFtpHost STREQUAL _demo_host
   AND EncryptedFtpPassword STREQUAL _demo_password AND EncryptedFtpUser STREQUAL _demo_user)
    set(UPDATER_DEMO_CONNECTION_SETTINGS ON)
else()
    set(UPDATER_DEMO_CONNECTION_SETTINGS OFF)
endif()

# They end up in C string literals, so refuse what would not arrive there unchanged, and hex that
# `updtool settings` would never write (the updater would silently decrypt it to garbage).
foreach(_setting EncryptedFtpHost EncryptedFtpPassword EncryptedFtpUser)
    string(LENGTH "${${_setting}}" _length)
    math(EXPR _partial "${_length} % 16")
    if(NOT "${${_setting}}" MATCHES "^[0-9A-Fa-f]*$" OR NOT _partial EQUAL 0)
        message(FATAL_ERROR "${_setting} must be whole blocks of hex digits (16 per block); "
                            "'updtool settings' prints valid values")
    endif()
endforeach()
foreach(_setting EncryptedFtpHost EncryptedFtpUser)
    if("${${_setting}}" STREQUAL "")
        message(FATAL_ERROR "${_setting} must not be empty")
    endif()
endforeach()
if(SettingsCipherKey MATCHES "[\"\\\\\n\r\t]")
    message(FATAL_ERROR "SettingsCipherKey must not hold '\"', '\\' or control characters")
endif()

# The fifth setting: the minisign public key (the base64 line of a minisign.pub) that releases must
# be signed with. Empty: no signatures are asked for. `updtool settings --public-key FILE` prints it.
set(UpdatePublicKey "" CACHE STRING
    "minisign public key (base64 line of minisign.pub) every release must be signed with; empty: none")
# An Ed25519 minisign key is 42 bytes: 56 base64 digits, starting "RW" (the algorithm "Ed").
if(NOT UpdatePublicKey STREQUAL "" AND NOT UpdatePublicKey MATCHES "^RW[A-Za-z0-9+/]+$")
    message(FATAL_ERROR "UpdatePublicKey must be the base64 line of a minisign public key "
                        "(RW...); 'updtool settings --public-key FILE' prints it")
endif()
string(LENGTH "${UpdatePublicKey}" _public_key_length)
if(NOT UpdatePublicKey STREQUAL "" AND NOT _public_key_length EQUAL 56)
    message(FATAL_ERROR "UpdatePublicKey must be 56 base64 digits, the line of a minisign.pub")
endif()

# How many files the walk may have in transfer ahead of it at once, each on a further connection
# to the server of its own (a server that refuses some simply gets fewer). 1: no further
# connection; the walk's own fetches each file in turn (and one small file ahead while it
# installs).
set(UpdaterTransferConnections 4 CACHE STRING
    "Files in transfer ahead of the walk at once, each on a further connection (1-16; 1: none)")
if(NOT UpdaterTransferConnections MATCHES "^[0-9]+$" OR UpdaterTransferConnections LESS 1
   OR UpdaterTransferConnections GREATER 16)
    message(FATAL_ERROR "UpdaterTransferConnections must be a number from 1 to 16")
endif()
