# A minimal Django project: one page, no database, no sessions.
import os
import secrets

# Nothing here is signed for longer than a process lives, so a fresh key
# per process does unless DJANGO_SECRET_KEY names one.
SECRET_KEY = os.environ.get("DJANGO_SECRET_KEY") or secrets.token_hex(32)
DEBUG = False
ALLOWED_HOSTS = ["*"]
ROOT_URLCONF = "site_pages.urls"
INSTALLED_APPS = []
MIDDLEWARE = []
DATABASES = {}
USE_TZ = True
