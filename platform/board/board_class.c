/* The ProductClass getter under the name the lib block gives it, "class": a
 * keyword in C++, so it is defined here in C and forwards to the table's
 * parameter function. */
int di_product_class(int op, void *value, int *locate);

__attribute__((visibility("default"))) int class(int op, void *value, int *locate)
{
    return di_product_class(op, value, locate);
}
