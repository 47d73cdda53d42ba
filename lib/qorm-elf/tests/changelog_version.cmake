# The first section of the changelog CHANGELOG must be headed with VERSION, the project's, and
# either "Unreleased" or the release's date: the rule the changelog states.
file(STRINGS ${CHANGELOG} headings REGEX "^## ")
list(GET headings 0 first)
string(REPLACE "." "\\." version "${VERSION}")
if(NOT first MATCHES "^## ${version} - (Unreleased|[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9])$")
  message(FATAL_ERROR "the changelog's first section is \"${first}\"; the project's version is "
                      "${VERSION}: head it \"## ${VERSION} - Unreleased\"")
endif()
