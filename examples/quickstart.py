"""Quick start: open halvane_db and show what it is."""
import halvane_db

print(f"halvane_db {halvane_db.__version__}")
