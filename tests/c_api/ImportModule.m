// Imports the C interface as a module, as Swift does, and uses a little of it.
@import KestoIPC;

int main(void) {
  kesto_error* error = 0;
  char* path = 0;
  if (kesto_endpoint_socket_copy(&path, &error) != KESTO_OK) return kesto_error_errno(error);
  kesto_free(path);
  return kesto_ipc_version() == KESTO_IPC_VERSION ? 0 : 1;
}
