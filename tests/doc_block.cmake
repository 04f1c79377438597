# Writes the first C code block after a heading of a Markdown file to OUT, as
# printed: the documentation's program is compiled from the documentation.
# -DDOC=file.md -DHEADING="## Title" -DOUT=file.c
file(READ ${DOC} text)
string(FIND "${text}" "\n${HEADING}\n" at)
if(at EQUAL -1)
  message(FATAL_ERROR "${DOC} has no heading \"${HEADING}\"")
endif()
string(SUBSTRING "${text}" ${at} -1 text)
string(FIND "${text}" "\n```c\n" begin)
if(begin EQUAL -1)
  message(FATAL_ERROR "no C code block after \"${HEADING}\" in ${DOC}")
endif()
math(EXPR begin "${begin} + 6")
string(SUBSTRING "${text}" ${begin} -1 text)
string(FIND "${text}" "\n```" end)
math(EXPR end "${end} + 1")
string(SUBSTRING "${text}" 0 ${end} code)
file(WRITE ${OUT}.new "${code}")
configure_file(${OUT}.new ${OUT} COPYONLY)  # touched only when it changed
file(REMOVE ${OUT}.new)
