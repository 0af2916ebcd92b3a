/* Linked into every program of a sanitizer build only. Libraries that a
 * program loads at run time (the GL driver above all) stay mapped until the
 * process ends, so the leak check at exit can still name the library a
 * block came from and scripts/lsan.supp can match it; after a real dlclose
 * the frames would belong to no module and no suppression could apply. */
int dlclose(void* handle) {
  (void)handle;
  return 0;
}
