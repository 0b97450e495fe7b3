/* The floor for a start of yav that does nothing: a static C program that exits at once. */
int main(void) { return 0; }
