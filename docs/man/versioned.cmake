# Copies IN to OUT with @VERSION@ replaced by VERSION (cmake -P, at build time).
file(READ ${IN} text)
string(REPLACE "@VERSION@" "${VERSION}" text "${text}")
file(WRITE ${OUT} "${text}")
