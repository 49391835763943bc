# The FTP connection settings compiled into the updater. Each of the three is the upper-case hex of
# the value's DES-ECB encryption (NUL-filled to whole blocks) under the first 8 bytes of
# SettingsCipherKey. `updtool settings` prints the four -D arguments for a real deployment.
# The defaults point at the demo server (scripts/demo).
set(SettingsCipherKey "" CACHE STRING "Text whose first 8 bytes are the DES key of the connection settings")
set(EncryptedFtpHost "" CACHE STRING "Hex of the encrypted FTP host (host or host:port)")
set(EncryptedFtpPassword "" CACHE STRING "Hex of the encrypted FTP password")
set(EncryptedFtpUser "" CACHE STRING "Hex of the encrypted FTP user name")
