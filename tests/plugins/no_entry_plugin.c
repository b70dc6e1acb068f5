/* no_entry_plugin.c: a shared object that is no plug-in (it exports neither
 * TlkGetClassObject nor TlkGetPluginRegistration), for the loading tests. */
__attribute__((visibility("default"))) int no_entry_plugin_marker(void) { return 42; }
