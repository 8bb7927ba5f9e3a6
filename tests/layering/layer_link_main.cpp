// Linked with one folder's whole library and only what that folder declares: that it links at
// all is the check.
int main() {
    return 0;
}
