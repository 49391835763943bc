"""A file list of N records as ADO persists it in XML, and a version table (SQLite) that holds
every one of them at the list's version, so that the walk fetches nothing. Names and values are
short so that a list of 1,000,000 records stays under the pass's 64 MiB cap on the list.

With --refused the names are ones the updater refuses ("../m0000001.d"); with --fetch-every K
DIR as well, every K-th record instead names a plain one-byte file that is written into DIR (the
release folder on the server) and left out of the table, so the walk fetches it.

usage: make_list.py N LIST_XML TABLE_FILE [--refused [--fetch-every K DIR]]
"""
import os
import sqlite3
import sys

HEAD = """<xml xmlns:s='uuid:BDC6E3F0-6DA3-11d1-A2A3-00AA00C14882'
\txmlns:dt='uuid:C2F41010-65B3-11d1-A29F-00AA00C14882'
\txmlns:rs='urn:schemas-microsoft-com:rowset'
\txmlns:z='#RowsetSchema'>
<s:Schema id='RowsetSchema'>
\t<s:ElementType name='row' content='eltOnly' rs:updatable='true'>
\t\t<s:AttributeType name='filename' rs:number='1' rs:write='true'>
\t\t\t<s:datatype dt:type='string' dt:maxLength='255'/>
\t\t</s:AttributeType>
\t\t<s:AttributeType name='ver' rs:number='2' rs:write='true'>
\t\t\t<s:datatype dt:type='string' dt:maxLength='50'/>
\t\t</s:AttributeType>
\t\t<s:AttributeType name='filesize' rs:number='3' rs:write='true'>
\t\t\t<s:datatype dt:type='int' dt:maxLength='4' rs:precision='10' rs:fixedlength='true'/>
\t\t</s:AttributeType>
\t\t<s:AttributeType name='createdate' rs:number='4' rs:write='true' rs:maybenull='true'>
\t\t\t<s:datatype dt:type='dateTime' rs:dbtype='variantdate' dt:maxLength='16' rs:fixedlength='true'/>
\t\t</s:AttributeType>
\t\t<s:extends type='rs:rowbase'/>
\t</s:ElementType>
</s:Schema>
<rs:data>
"""


def main():
    n, list_path, table_path = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    refused = "--refused" in sys.argv
    every, folder = 0, None
    if "--fetch-every" in sys.argv:
        at = sys.argv.index("--fetch-every")
        every, folder = int(sys.argv[at + 1]), sys.argv[at + 2]
    names = [f"m{i:07d}.d" for i in range(n)]
    if refused:
        for i in range(n):
            if every and i % every == every - 1:
                with open(os.path.join(folder, names[i]), "wb") as f:
                    f.write(b"x")
            else:
                names[i] = "../" + names[i]
    with open(list_path, "w", encoding="utf-8") as out:
        out.write(HEAD)
        for name in names:
            out.write(f"<z:row filename='{name}' ver='2.0' filesize='1'/>\n")
        out.write("</rs:data>\n</xml>\n")
    db = sqlite3.connect(table_path)
    db.execute("CREATE TABLE updates (filename TEXT, ver TEXT, filesize INTEGER, "
               "createdate DATETIME)")
    db.executemany("INSERT INTO updates VALUES (?, '2.0', 1, NULL)",
                   ((n,) for n in names if not refused))
    db.commit()
    db.close()


main()
