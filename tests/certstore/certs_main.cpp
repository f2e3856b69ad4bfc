// "zuzudid certs" without the rest of the server: zuzudid-certs import|list|remove ...
#include "certificates/store/certs_command.h"

int main(int argc, char** argv) { return zuzudid::certstore::runCertsCommand(argc, argv); }
