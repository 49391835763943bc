# The FTP connection settings compiled into the updater. Each of the three is the upper-case hex of
# the value's DES-ECB encryption (NUL-filled to whole blocks) under the first 8 bytes of
# SettingsCipherKey. `updtool settings` prints the four -D arguments for a real deployment.
# The defaults point at the demo server (scripts/demo): host 127.0.0.1:2121, user "update",
# password "update2024", key "KarvoUpdKey" (only "KarvoUpd" takes effect).
set(SettingsCipherKey "KarvoUpdKey" CACHE STRING
    "Text whose first 8 bytes are the DES key of the connection settings")
set(EncryptedFtpHost "8D8868CF19669879A3B90C03DB786533" CACHE STRING
    "Hex of the encrypted FTP host (host or host:port)")
set(EncryptedFtpPassword "3B47696B2CABE70DDA555C0587D32C55" CACHE STRING
    "Hex of the encrypted FTP password")
set(EncryptedFtpUser "1386BCD77592AC10" CACHE STRING "Hex of the encrypted FTP user name")
