# Installs node's ssh2 into the build tree from the lockfile beside this
# file (cmake -DNPM=... -DSRC=... -DDIR=... -P npm_ci.cmake): the exact
# versions and hashes it names, no install scripts (ssh2's optional native
# parts are left out; it works without them). A registry that cannot be
# reached leaves the client out, said here and by the test that skips it;
# the next build tries again.
file(MAKE_DIRECTORY ${DIR})
file(COPY ${SRC}/package.json ${SRC}/package-lock.json DESTINATION ${DIR})
file(REMOVE ${DIR}/installed)
execute_process(
  COMMAND ${NPM} ci --omit=optional --ignore-scripts --no-audit --no-fund --loglevel=error
          --cache=${DIR}/npm-cache --fetch-retries=1
  WORKING_DIRECTORY ${DIR}
  RESULT_VARIABLE rc
  OUTPUT_VARIABLE out
  ERROR_VARIABLE out)
if(rc EQUAL 0)
  file(TOUCH ${DIR}/installed)
else()
  file(REMOVE_RECURSE ${DIR}/node_modules)
  message(WARNING "node's ssh2 was not installed (npm ci: ${rc}); bastion_clients_test skips node:\n${out}")
endif()
