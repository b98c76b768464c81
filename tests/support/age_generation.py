#!/usr/bin/env python3
"""Makes generation ID of DIR look AGO seconds old: renamed to the id of
that time, its manifest saying so. Prints the new id.

    age_generation.py DIR ID AGO
"""
import os
import re
import sys
import time

d, gid, ago = sys.argv[1], sys.argv[2], int(sys.argv[3])
t = int(time.time()) - ago
new = time.strftime("%Y%m%dT%H%M%SZ", time.gmtime(t)) + gid[16:]
p = os.path.join(d, gid, "orvhost.manifest")
s = open(p).read()
s = re.sub(r"(?m)^id .*$", "id " + new, s)
s = re.sub(r"(?m)^created .*$", "created %d" % t, s)
open(p, "w").write(s)
os.rename(os.path.join(d, gid), os.path.join(d, new))
print(new)
